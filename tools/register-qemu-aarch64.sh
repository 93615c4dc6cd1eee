#!/usr/bin/env bash
# Registers qemu-user's aarch64 emulator with binfmt_misc, so that arm64 executables run like
# native ones when started by hand (build/arm64/examples/camcfg_host_demo, say). Nothing of the
# project needs it: the arm64 tests, the programs they start, tools/check-soong.sh and CI run
# them through qemu-aarch64 directly (CMake's CMAKE_CROSSCOMPILING_EMULATOR). The registration
# changes the machine's kernel settings: it needs root, or an existing registration. Idempotent:
# an enabled registration for aarch64 ELF executables, of this script or of the distribution
# (qemu-user-binfmt), is kept.
#   tools/register-qemu-aarch64.sh
#
# No -L and no QEMU_LD_PREFIX: the executables name the multiarch loader
# /lib/ld-linux-aarch64.so.1, which loads the multiarch C library (libc6:arm64). Pointing qemu at
# the cross compiler's /usr/aarch64-linux-gnu instead mixes two C libraries in one process, which
# hangs when it starts its first thread.
set -euo pipefail

name=qemu-aarch64
dir=/proc/sys/fs/binfmt_misc
# The start of the ELF header of a 64-bit little-endian executable (e_type 2, or 3 for a PIE) for
# EM_AARCH64 (0xb7); the mask ignores the OS ABI byte (SYSV or GNU) and e_type's low bit.
magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
# The same bytes as binfmt_misc lists them: "magic 7f454c46..." / "mask ffffff...".
magic_hex=7f454c460201010000000000000000000200b700
# F: the kernel opens the emulator now and uses it in any mount namespace or chroot.
# P: argv[0] reaches the program as its caller passed it (qemu reads the flag from AT_FLAGS).
flags=PF

fail() {
    echo "register-qemu-aarch64: $*" >&2
    exit 1
}

# A static emulator works in chroots and containers without the host's libraries; else qemu-user's.
interpreter=
for candidate in /usr/bin/qemu-aarch64-static /usr/bin/qemu-aarch64; do
    if [ -x "$candidate" ]; then
        interpreter=$candidate
        break
    fi
done

if [ ! -e "$dir/register" ]; then
    grep -qw binfmt_misc /proc/filesystems ||
        fail "this kernel has no binfmt_misc (CONFIG_BINFMT_MISC); arm64 executables cannot run"
    [ "$(id -u)" = 0 ] || fail "$dir is not mounted and mounting it needs root"
    mount -t binfmt_misc binfmt_misc "$dir" ||
        fail "cannot mount binfmt_misc on $dir (a container without the privilege to?)"
    echo "register-qemu-aarch64: mounted binfmt_misc on $dir"
fi

if [ "$(cat "$dir/status")" != enabled ]; then
    [ -w "$dir/status" ] || fail "binfmt_misc is disabled and enabling it needs root"
    echo 1 >"$dir/status"
    echo "register-qemu-aarch64: enabled binfmt_misc"
fi

# Any entry for aarch64 ELF already there: keep an enabled one, enable a disabled one.
registered=
for entry in "$dir"/*; do
    case "$(basename "$entry")" in register | status) continue ;; esac
    [ -f "$entry" ] || continue
    grep -q "^magic $magic_hex\$" "$entry" || continue
    if grep -qx enabled "$entry"; then
        echo "register-qemu-aarch64: already registered: $(basename "$entry")" \
             "($(sed -n 's/^interpreter //p' "$entry"), flags: $(sed -n 's/^flags: //p' "$entry"))"
    else
        [ -w "$entry" ] ||
            fail "$(basename "$entry") is registered but disabled, and enabling it needs root"
        echo 1 >"$entry"
        echo "register-qemu-aarch64: enabled the existing entry $(basename "$entry")" \
             "($(sed -n 's/^interpreter //p' "$entry"))"
    fi
    registered=yes
    break
done

if [ -z "$registered" ]; then
    [ -n "$interpreter" ] ||
        fail "no qemu-aarch64 emulator: apt-get install qemu-user (or qemu-user-static)"
    [ -w "$dir/register" ] || fail "registering with binfmt_misc needs root"
    # The kernel decodes the \x escapes itself.
    printf ':%s:M::%s:%s:%s:%s' "$name" "$magic" "$mask" "$interpreter" "$flags" \
        >"$dir/register" || fail "binfmt_misc refused the registration of $interpreter"
    echo "register-qemu-aarch64: registered $name: aarch64 ELF executables run through" \
         "$interpreter (flags $flags)"
fi

# Proof that it works: the multiarch loader is itself an arm64 executable.
loader=/lib/ld-linux-aarch64.so.1
[ -e "$loader" ] || fail "no $loader: the arm64 C library is missing (dpkg --add-architecture" \
                         "arm64 && apt-get install libc6:arm64)"
version=$("$loader" --version 2>&1 | head -n 1) ||
    fail "the arm64 loader $loader does not run through binfmt_misc: $version"
echo "register-qemu-aarch64: $loader runs: $version"
