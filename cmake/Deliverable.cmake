# sem_module_library(TARGET "File Name" OUTPUT_DIRECTORY): makes TARGET, a
# MODULE library already given its sources, a .sem file that exports
# getModuleProperties and makeModule and nothing else, and whose undefined
# symbols fail the link.
function(sem_module_library target file_name output_directory)
    target_compile_options(${target} PRIVATE -fno-exceptions)
    set_target_properties(${target} PROPERTIES
        PREFIX ""
        SUFFIX ".sem"
        OUTPUT_NAME "${file_name}"
        LIBRARY_OUTPUT_DIRECTORY "${output_directory}"
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
    if(WIN32)
        target_link_options(${target} PRIVATE -static-libgcc -static-libstdc++ -Wl,--no-undefined -Wl,--gc-sections -s)
    else()
        # Only the two exports: a module's malloc and free calls bind to its host's.
        target_link_options(${target} PRIVATE -static-libgcc -static-libstdc++ -Wl,-z,defs -Wl,--gc-sections
            "-Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/exports.map")
        set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${PROJECT_SOURCE_DIR}/cmake/exports.map")
    endif()
endfunction()

# add_sem_deliverable(TARGET "File Name" DESCRIPTION "one line" SOURCES...):
# one shipped .sem library of dist/. The one-line description goes into the
# file's version resource and the package's README.
function(add_sem_deliverable target file_name)
    cmake_parse_arguments(PARSE_ARGV 2 arg "" "DESCRIPTION" "SOURCES")
    if(NOT arg_DESCRIPTION OR NOT arg_SOURCES)
        message(FATAL_ERROR "add_sem_deliverable(${target}): DESCRIPTION and SOURCES are required")
    endif()
    # Its own new and delete: see runtime/src/module_allocation.cpp.
    add_library(${target} MODULE ${arg_SOURCES} "${PROJECT_SOURCE_DIR}/runtime/src/module_allocation.cpp")
    target_link_libraries(${target} PRIVATE sem_latch)
    sem_module_library(${target} "${file_name}" "${SEM_DIST_DIR}")
    set_target_properties(${target} PROPERTIES SEM_DESCRIPTION "${arg_DESCRIPTION}")
    add_version_resource(${target} "${arg_DESCRIPTION}")
    set_property(GLOBAL APPEND PROPERTY SEM_DELIVERABLES ${target})
endfunction()

# sem_deliverable_files(VAR): the shipped .sem files' names, in the order they
# were added; the one list that the tests (as a definition) and
# scripts/package.sh (as build/PRESET/deliverables.txt) take.
function(sem_deliverable_files var)
    get_property(targets GLOBAL PROPERTY SEM_DELIVERABLES)
    set(files "")
    foreach(target IN LISTS targets)
        get_target_property(name ${target} OUTPUT_NAME)
        list(APPEND files "${name}.sem")
    endforeach()
    set(${var} "${files}" PARENT_SCOPE)
endfunction()
