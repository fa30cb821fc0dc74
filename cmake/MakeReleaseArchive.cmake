# Writes one release archive (run with cmake -P by the targets of ReleaseArchive.cmake):
#   -DEXECUTABLE=<built launcher> -DEXECUTABLE_NAME=<its name in the archive> -DPAGE_FOLDER=<wwwroot>
#   -DSTAGING_FOLDER=<scratch folder> -DARCHIVE=<zip to write> -DWRITER=<release_archive_writer>
#   [-DSTRIP=<strip tool>]
# The executable goes in without its debug information.
cmake_minimum_required(VERSION 3.22)

foreach(input EXECUTABLE EXECUTABLE_NAME PAGE_FOLDER STAGING_FOLDER ARCHIVE WRITER)
    if(NOT DEFINED ${input} OR "${${input}}" STREQUAL "")
        message(FATAL_ERROR "MakeReleaseArchive.cmake: -D${input}=... is missing")
    endif()
endforeach()

file(REMOVE_RECURSE ${STAGING_FOLDER})
file(MAKE_DIRECTORY ${STAGING_FOLDER})
set(staged ${STAGING_FOLDER}/${EXECUTABLE_NAME})
file(COPY_FILE ${EXECUTABLE} ${staged})
if(STRIP)
    execute_process(COMMAND ${STRIP} ${staged} COMMAND_ERROR_IS_FATAL ANY)
endif()

get_filename_component(archive_folder ${ARCHIVE} DIRECTORY)
file(MAKE_DIRECTORY ${archive_folder})
execute_process(COMMAND ${WRITER} ${ARCHIVE} ${staged} ${EXECUTABLE_NAME} ${PAGE_FOLDER} COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${STAGING_FOLDER})
