// The one seam of a build that drives the polls itself (the call-sequence fuzzer, built with
// CAMCFG_POLL_ON_KICK): the polling thread waits between polls until it is kicked or stopped, with
// no time-out. Not part of the exported interface, and not in a device build.
#pragma once

namespace camcfg {

// One more poll of the singleton's running link; with the polling thread in a poll, waits for
// that poll's wait first (the kick is sent under the lock the wait uses).
void KickPollingThread();

}  // namespace camcfg
