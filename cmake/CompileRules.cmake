# The compile rules every build of this code shares, the fuzz targets' too.

# SSE2 arithmetic on both targets: x87's 80-bit registers would change exact
# float comparisons. No fast-math: NaN rules are behaviour.
add_compile_options(-msse2 -mfpmath=sse -ffp-contract=off -Wall -Wextra)
if(NOT WIN32)
    # 64-bit file offsets: the tool reads and writes files past 2 GiB (a WAV
    # may hold 4 GiB, a CSV of a long run more).
    add_compile_definitions(_FILE_OFFSET_BITS=64)
endif()

# What a sanitized build compiles with: any report stops the run.
set(SEM_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
