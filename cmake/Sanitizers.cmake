# Sanitizer and fuzzing builds. Each wants a build folder of its own:
#
#   QUILLBOX_SANITIZE=address,undefined   every target under AddressSanitizer and
#                                         UndefinedBehaviorSanitizer
#   QUILLBOX_SANITIZE=thread              every target under ThreadSanitizer (Qt's own
#                                         locks are invisible to it: see tests/tsan.supp)
#   QUILLBOX_FUZZ=ON                      the libFuzzer targets under fuzz/ (clang only:
#                                         CC=clang CXX=clang++); every library is then
#                                         built with the fuzzer's coverage hooks and
#                                         with ASan and UBSan
#   QUILLBOX_COVERAGE=ON                  clang's source-based line coverage in every
#                                         target (llvm-cov); scripts/fuzz.sh --coverage
#                                         builds the fuzz targets so, to report what
#                                         their corpora reach
#
# Undefined behaviour stops the program (-fno-sanitize-recover), so a test that runs
# into it fails whatever UBSAN_OPTIONS says. scripts/test.sh runs these builds under
# CI; scripts/fuzz.sh runs the fuzz targets.
set(QUILLBOX_SANITIZE "" CACHE STRING
    "Sanitizers for every target: address, undefined, address,undefined or thread")
option(QUILLBOX_FUZZ "Build the libFuzzer targets under fuzz/ (needs clang)" OFF)
option(QUILLBOX_COVERAGE "Build with clang's source-based coverage (llvm-cov)" OFF)

set(qb_sanitizers "")
if(QUILLBOX_SANITIZE)
  string(REPLACE "," ";" qb_sanitizers "${QUILLBOX_SANITIZE}")
  foreach(sanitizer IN LISTS qb_sanitizers)
    if(NOT sanitizer MATCHES "^(address|undefined|thread)$")
      message(FATAL_ERROR "QUILLBOX_SANITIZE: unknown sanitizer '${sanitizer}' "
                          "(address, undefined or thread)")
    endif()
  endforeach()
  if("thread" IN_LIST qb_sanitizers AND "address" IN_LIST qb_sanitizers)
    message(FATAL_ERROR "QUILLBOX_SANITIZE: thread and address can't be combined")
  endif()
endif()

if(QUILLBOX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUILLBOX_FUZZ needs clang (libFuzzer): configure a build folder "
                        "of its own with CC=clang CXX=clang++")
  endif()
  if(qb_sanitizers AND NOT QUILLBOX_SANITIZE STREQUAL "address,undefined")
    message(FATAL_ERROR "QUILLBOX_FUZZ brings its own sanitizers (address,undefined)")
  endif()
  set(qb_sanitizers address undefined)
  # Coverage hooks in every library the fuzz targets link; the targets themselves
  # add -fsanitize=fuzzer, which brings libFuzzer's main().
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(qb_sanitizers)
  list(JOIN qb_sanitizers "," qb_sanitizer_list)
  add_compile_options(-fsanitize=${qb_sanitizer_list} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${qb_sanitizer_list})
  if("undefined" IN_LIST qb_sanitizers)
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

if(QUILLBOX_COVERAGE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUILLBOX_COVERAGE needs clang: configure a build folder of its own "
                        "with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fprofile-instr-generate -fcoverage-mapping)
  add_link_options(-fprofile-instr-generate)
endif()
