# Installs the build into a fresh prefix, exactly as docs/building.md says (--prefix at install
# time), builds the consumer project against it with find_package and with pkg-config, and runs
# both, with the compiler and flags the library was built with (a libc++ library wants a libc++
# consumer).
# A cross build's consumers run through its emulator (EMULATOR: the command's words, separated by
# spaces). The consumer is configured with the generator of the build it tests (GENERATOR), not
# with whatever the environment of the run names. LINKER_FLAGS are the build's flags for linking
# executables (a cross build's folder of its standard library, say); CXX_FLAGS by default.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DCXX_COMPILER=... -DGENERATOR=...
#         [-DCXX_FLAGS=...] [-DLINKER_FLAGS=...] [-DEMULATOR=...] -P run_consumer.cmake
foreach(var BUILD_DIR SOURCE_DIR WORK_DIR CXX_COMPILER GENERATOR)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        string(REPLACE ";" " " command "${ARGN}")
        message(FATAL_ERROR "failed (${result}): ${command}")
    endif()
endfunction()

separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
if(NOT DEFINED LINKER_FLAGS)
    set(LINKER_FLAGS "${CXX_FLAGS}")
endif()
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The versioned library, the headers in their own folder, the CMake package and the pkg-config
# file; and no log library of ours (the platform's liblog is found where it is installed).
foreach(name lib*/libcamcustomcfg.so.1 include/camcustomcfg/CamCustomCfgServer.h
             include/camcustomcfg/ColorSensorTypes.h lib*/camcustomcfgConfig.cmake
             lib*/camcustomcfg.pc)
    file(GLOB_RECURSE found ${prefix}/${name})
    if(NOT found)
        message(FATAL_ERROR "not installed: ${name}")
    endif()
endforeach()
file(GLOB_RECURSE own_liblog ${prefix}/*liblog.so*)
file(GLOB flat_headers ${prefix}/include/*.h)
if(own_liblog OR flat_headers)
    message(FATAL_ERROR "installed what it must not: ${own_liblog} ${flat_headers}")
endif()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${emulator} ${WORK_DIR}/build/consumer)

# pkg-config as docs/building.md has it.
find_program(PKG_CONFIG pkg-config)
if(NOT PKG_CONFIG)
    message(FATAL_ERROR "pkg-config is not installed (apt-get install pkg-config): the .pc half "
                        "of this test cannot run")
endif()
file(GLOB_RECURSE pc_file ${prefix}/*/camcustomcfg.pc)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs camcustomcfg
                OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know camcustomcfg")
endif()
# Plain paths into the prefix, as the install was given it (no "..", no other folder).
string(REGEX MATCH "-I[^ ;]+" include_flag "${flags}")
string(REGEX MATCH "-L[^ ;]+" libdir_flag "${flags}")
if(NOT include_flag STREQUAL "-I${prefix}/include/camcustomcfg" OR
   NOT libdir_flag MATCHES "^-L${prefix}/lib[^/]*$")
    message(FATAL_ERROR "the .pc file does not give plain paths into ${prefix}: ${flags}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
string(SUBSTRING "${libdir_flag}" 2 -1 libdir)
separate_arguments(extra UNIX_COMMAND "${CXX_FLAGS}")
separate_arguments(extra_link UNIX_COMMAND "${LINKER_FLAGS}")
run(${CXX_COMPILER} ${extra} ${extra_link} -std=c++17 -I${SOURCE_DIR}/../support ${SOURCE_DIR}/main.cpp ${flags}
    -pthread -Wl,-rpath,${libdir} -o ${WORK_DIR}/consumer_pkgconfig)
run(${emulator} ${WORK_DIR}/consumer_pkgconfig)
