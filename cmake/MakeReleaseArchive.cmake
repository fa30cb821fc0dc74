# Writes one release archive (run with cmake -P by the targets of ReleaseArchive.cmake):
#   -DEXECUTABLE=<built launcher> -DEXECUTABLE_NAME=<its name in the archive> -DPAGE_FOLDER=<wwwroot>
#   -DSTAGING_FOLDER=<scratch folder> -DARCHIVE=<zip to write> [-DSTRIP=<strip tool>]
# The executable is stored with mode 0755 and without its debug information, the page's files with 0644;
# the entries are sorted by name.
cmake_minimum_required(VERSION 3.22)

foreach(input EXECUTABLE EXECUTABLE_NAME PAGE_FOLDER STAGING_FOLDER ARCHIVE)
    if(NOT DEFINED ${input} OR "${${input}}" STREQUAL "")
        message(FATAL_ERROR "MakeReleaseArchive.cmake: -D${input}=... is missing")
    endif()
endforeach()

file(REMOVE_RECURSE ${STAGING_FOLDER})
file(MAKE_DIRECTORY ${STAGING_FOLDER})

file(COPY_FILE ${EXECUTABLE} ${STAGING_FOLDER}/${EXECUTABLE_NAME})
if(STRIP)
    execute_process(COMMAND ${STRIP} ${STAGING_FOLDER}/${EXECUTABLE_NAME} COMMAND_ERROR_IS_FATAL ANY)
endif()
file(CHMOD ${STAGING_FOLDER}/${EXECUTABLE_NAME}
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

file(COPY ${PAGE_FOLDER}/ DESTINATION ${STAGING_FOLDER}/wwwroot
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                           WORLD_EXECUTE)
file(GLOB_RECURSE page_files LIST_DIRECTORIES false RELATIVE ${STAGING_FOLDER} ${STAGING_FOLDER}/wwwroot/*)
list(SORT page_files)

# Written beside the target and renamed over it: a reader never sees half an archive.
get_filename_component(archive_folder ${ARCHIVE} DIRECTORY)
file(MAKE_DIRECTORY ${archive_folder})
set(partial ${ARCHIVE}.part)
execute_process(
    COMMAND ${CMAKE_COMMAND} -E tar cf ${partial} --format=zip ${EXECUTABLE_NAME} ${page_files}
    WORKING_DIRECTORY ${STAGING_FOLDER}
    COMMAND_ERROR_IS_FATAL ANY)
file(RENAME ${partial} ${ARCHIVE})
file(REMOVE_RECURSE ${STAGING_FOLDER})
