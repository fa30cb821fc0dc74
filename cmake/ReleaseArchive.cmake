# The launcher's release archive, "RODazuvavi-<version>-<platform>-x64.zip": the executable and the page,
# laid out for the base directory (the folder that holds the executable). The self-update unpacks it over
# the base directory, so the archive holds nothing else.

set(RODAZUVAVI_RELEASE_ARCHIVE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/MakeReleaseArchive.cmake)

# Written with libzip, which the self-update reads it with (and checks strictly: the local headers must
# agree with the central directory, which archives of cmake -E tar do not).
add_executable(release_archive_writer ${CMAKE_CURRENT_LIST_DIR}/ReleaseArchiveWriter.cpp)
pkg_check_modules(RELEASE_ARCHIVE_LIBZIP REQUIRED IMPORTED_TARGET libzip)
target_link_libraries(release_archive_writer PRIVATE PkgConfig::RELEASE_ARCHIVE_LIBZIP)

# The platform word of a release archive's name, as the self-update looks for it.
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
    set(RODAZUVAVI_RELEASE_PLATFORM win)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
    set(RODAZUVAVI_RELEASE_PLATFORM osx)
else()
    set(RODAZUVAVI_RELEASE_PLATFORM linux)
endif()

# rodazuvavi_release_archive(<custom target> EXECUTABLE <target> VERSION <four-part version>
#                            DESTINATION <folder> [ALL])
# Adds a custom target that writes the archive of the executable target into the folder; the executable
# is stored under the launcher's own name whatever the target's file is called. The archive's path is
# left in <custom target>_FILE in the caller's scope.
function(rodazuvavi_release_archive name)
    cmake_parse_arguments(ARG "ALL" "EXECUTABLE;VERSION;DESTINATION" "" ${ARGN})
    if(NOT ARG_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
        message(FATAL_ERROR "rodazuvavi_release_archive: '${ARG_VERSION}' is no four-part version")
    endif()
    set(archive ${ARG_DESTINATION}/RODazuvavi-${ARG_VERSION}-${RODAZUVAVI_RELEASE_PLATFORM}-x64.zip)
    file(GLOB_RECURSE page_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/wwwroot/*)
    add_custom_command(
        OUTPUT ${archive}
        COMMAND ${CMAKE_COMMAND}
                -DEXECUTABLE=$<TARGET_FILE:${ARG_EXECUTABLE}>
                -DEXECUTABLE_NAME=RODazuvavi${CMAKE_EXECUTABLE_SUFFIX}
                -DPAGE_FOLDER=${PROJECT_SOURCE_DIR}/wwwroot
                -DSTAGING_FOLDER=${CMAKE_CURRENT_BINARY_DIR}/${name}-staging
                -DARCHIVE=${archive}
                -DSTRIP=${CMAKE_STRIP}
                -DWRITER=$<TARGET_FILE:release_archive_writer>
                -P ${RODAZUVAVI_RELEASE_ARCHIVE_SCRIPT}
        DEPENDS ${ARG_EXECUTABLE} release_archive_writer ${page_files} ${RODAZUVAVI_RELEASE_ARCHIVE_SCRIPT}
        COMMENT "Packing the release archive ${archive}"
        VERBATIM)
    if(ARG_ALL)
        add_custom_target(${name} ALL DEPENDS ${archive})
    else()
        add_custom_target(${name} DEPENDS ${archive})
    endif()
    set(${name}_FILE ${archive} PARENT_SCOPE)
endfunction()

if(TARGET RODazuvavi)
    rodazuvavi_release_archive(release_archive ALL
        EXECUTABLE RODazuvavi
        VERSION ${RODAZUVAVI_LAUNCHER_VERSION}
        DESTINATION ${CMAKE_BINARY_DIR}/release)
endif()
