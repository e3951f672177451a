# Run at install time, after the package's files are in place: writes
# Guide.html with the installed plughost over the installed modules and
# example patches, then SHA256SUMS over every other file, those in examples/
# included, in the format sha256sum -c reads.
set(folder "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
message(STATUS "Writing ${folder}/Guide.html")
file(GLOB examples "${folder}/examples/*.json")
list(SORT examples)
execute_process(COMMAND ${SEM_PACKAGE_TOOL} guide "${folder}" ${examples} --out "${folder}/Guide.html"
    RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "plughost guide failed (${status})")
endif()

file(GLOB_RECURSE files RELATIVE "${folder}" "${folder}/*")
list(REMOVE_ITEM files SHA256SUMS)
list(SORT files)
set(sums "")
foreach(file IN LISTS files)
    file(SHA256 "${folder}/${file}" hash)
    string(APPEND sums "${hash}  ${file}\n")
endforeach()
file(WRITE "${folder}/SHA256SUMS" "${sums}")
