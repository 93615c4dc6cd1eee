# Finds the platform's log library (liblog) off the device: Debian's android-liblog-dev puts the
# headers in /usr/include/android and the library in /usr/lib/<multiarch triplet>/android, on no
# default search path, with neither a .pc nor a CMake package.
#
# Defines the imported target AndroidLog::log and
#   AndroidLog_FOUND, AndroidLog_INCLUDE_DIR, AndroidLog_LIBRARY, AndroidLog_LIBRARY_DIR
# AndroidLog_ROOT or -DAndroidLog_LIBRARY=... / -DAndroidLog_INCLUDE_DIR=... point elsewhere.

set(_androidlog_lib_hints)
foreach(_dir ${CMAKE_LIBRARY_ARCHITECTURE} ${CMAKE_CXX_LIBRARY_ARCHITECTURE})
    list(APPEND _androidlog_lib_hints /usr/lib/${_dir}/android)
endforeach()
list(APPEND _androidlog_lib_hints /usr/lib/android)

find_path(AndroidLog_INCLUDE_DIR android/log.h
    HINTS /usr/include/android
    PATH_SUFFIXES android)
find_library(AndroidLog_LIBRARY NAMES log
    HINTS ${_androidlog_lib_hints}
    PATH_SUFFIXES android)
unset(_androidlog_lib_hints)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(AndroidLog
    REQUIRED_VARS AndroidLog_LIBRARY AndroidLog_INCLUDE_DIR
    REASON_FAILURE_MESSAGE
        "the platform's log library is needed: apt-get install android-liblog-dev (for an arm64 build: android-liblog-dev:arm64)")
mark_as_advanced(AndroidLog_INCLUDE_DIR AndroidLog_LIBRARY)

if(AndroidLog_FOUND)
    get_filename_component(AndroidLog_LIBRARY_DIR "${AndroidLog_LIBRARY}" DIRECTORY)
    if(NOT TARGET AndroidLog::log)
        add_library(AndroidLog::log SHARED IMPORTED)
        set_target_properties(AndroidLog::log PROPERTIES
            IMPORTED_LOCATION "${AndroidLog_LIBRARY}"
            INTERFACE_INCLUDE_DIRECTORIES "${AndroidLog_INCLUDE_DIR}")
    endif()
endif()
