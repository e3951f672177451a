# The package a user downloads, made with CPack: the five .sem files,
# plughost, the patch file's schema, the example patches in examples/,
# Guide.html made by plughost from the packaged modules and examples,
# README.txt and SHA256SUMS, in one archive per platform, copied into dist/ as
# flipflops-VERSION-win32.zip (and flipflops-VERSION-linux32.tar.gz).
get_property(deliverables GLOBAL PROPERTY SEM_DELIVERABLES)
install(TARGETS ${deliverables} plughost LIBRARY DESTINATION . RUNTIME DESTINATION .)
install(FILES host/tool/patch/patch.schema.json DESTINATION .)
get_property(examples GLOBAL PROPERTY SEM_EXAMPLE_FILES)
install(FILES ${examples} DESTINATION examples)

# README.txt: the modules listed from their own one-line descriptions.
set(SEM_MODULE_LIST "")
foreach(target IN LISTS deliverables)
    get_target_property(file ${target} OUTPUT_NAME)
    get_target_property(description ${target} SEM_DESCRIPTION)
    string(REGEX REPLACE "^[^:]*: " "" description "${description}")
    string(APPEND SEM_MODULE_LIST "${file}.sem\n    ${description}\n\n")
endforeach()
if(WIN32)
    set(SEM_PLATFORM_TITLE "32-bit Windows")
    set(SEM_TOOL "plughost.exe")
    set(SEM_INSTALL_TEXT [[1. Close the host.
2. Copy the five .sem files into the host's modules folder. Keep each name
   exactly as it is, spaces included: "Ombrel Latch.sem" stays
   "Ombrel Latch.sem". Copy only the .sem files; plughost.exe, the guide and
   the rest stay where you like.
3. Start the host. The modules appear under their names: Ombrel Latch,
   Kestrine_n, pSKestrine_n, Ombrel_Latch2 and Kestrine Gate.
]])
else()
    set(SEM_PLATFORM_TITLE "32-bit Linux")
    set(SEM_TOOL "./plughost")
    set(SEM_INSTALL_TEXT [[These are the same modules built as 32-bit Linux libraries, for testing
them with plughost on Linux. A Windows host loads the files of the win32
package; copy those into the host's modules folder, names with spaces
included ("Ombrel Latch.sem" stays "Ombrel Latch.sem").
]])
endif()
set(title "${PROJECT_NAME} ${PROJECT_VERSION} for ${SEM_PLATFORM_TITLE}")
string(LENGTH "${title}" title_length)
string(REPEAT "=" ${title_length} SEM_TITLE_RULE)
configure_file(packaging/README.txt.in "${CMAKE_BINARY_DIR}/package/README.txt" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/package/README.txt" DESTINATION .)

# Guide.html and SHA256SUMS come from the installed files themselves.
set(tool "$<TARGET_FILE:plughost>")
if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(tool "${CMAKE_CROSSCOMPILING_EMULATOR};${tool}")
endif()
install(CODE "set(SEM_PACKAGE_TOOL \"${tool}\")")
install(SCRIPT cmake/PackageContents.cmake)

set(CPACK_PACKAGE_NAME "${PROJECT_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}-${SEM_PLATFORM}")
if(WIN32)
    set(CPACK_GENERATOR ZIP)
else()
    set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/package")
# CPack works in its own folder; only the archive goes to dist/.
set(CPACK_SEM_DIST_DIR "${PROJECT_SOURCE_DIR}/dist")
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/PackageCopy.cmake")
include(CPack)
