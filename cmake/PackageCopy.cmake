# CPack post-build step: the finished archive goes to dist/.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    file(COPY "${package}" DESTINATION "${CPACK_SEM_DIST_DIR}")
    get_filename_component(name "${package}" NAME)
    message(STATUS "Package: ${CPACK_SEM_DIST_DIR}/${name}")
endforeach()
