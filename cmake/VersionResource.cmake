# add_version_resource(TARGET DESCRIPTION): gives a shipped PE file the
# project's version resource (file and product version, the description, the
# file's own name, the product name), configured from cmake/version.rc.in and
# compiled by the resource compiler. Nothing on other platforms.
function(add_version_resource target description)
    if(NOT WIN32)
        return()
    endif()
    get_target_property(type ${target} TYPE)
    get_target_property(SEM_RC_INTERNAL_NAME ${target} OUTPUT_NAME)
    if(NOT SEM_RC_INTERNAL_NAME)
        set(SEM_RC_INTERNAL_NAME ${target})
    endif()
    if(type STREQUAL "EXECUTABLE")
        set(SEM_RC_FILE_TYPE 0x1)  # application
        set(suffix "${CMAKE_EXECUTABLE_SUFFIX}")
    else()
        set(SEM_RC_FILE_TYPE 0x2)  # library
        get_target_property(suffix ${target} SUFFIX)
    endif()
    set(SEM_RC_FILE_NAME "${SEM_RC_INTERNAL_NAME}${suffix}")
    string(REPLACE "\"" "\"\"" SEM_RC_DESCRIPTION "${description}")
    set(rc "${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc")
    configure_file("${PROJECT_SOURCE_DIR}/cmake/version.rc.in" "${rc}" @ONLY)
    target_sources(${target} PRIVATE "${rc}")
endfunction()
