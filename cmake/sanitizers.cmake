# Sanitizer builds, chosen with QORA_SANITIZE and applied to every target of the project:
#   address  AddressSanitizer with its leak checker, and UndefinedBehaviorSanitizer
#   thread   ThreadSanitizer
# Any finding ends the process with a failure, so no test can pass over one.
set(QORA_SANITIZE "" CACHE STRING "Sanitizer build: empty, address (ASan+UBSan) or thread (TSan)")
set_property(CACHE QORA_SANITIZE PROPERTY STRINGS "" address thread)

# Compiles and links everything defined after the call with the sanitizers of `mode`, and has
# ctest run every test of this build folder with their runtime options.
function(qora_enable_sanitizers mode)
  if(mode STREQUAL "")
    return()
  elseif(mode STREQUAL "address")
    set(flags -fsanitize=address,undefined -fno-sanitize-recover=all)
    # Use after return is checked only on request; callbacks and coroutine frames that outlive
    # their caller's stack make it worth the cost.
    set(options
        ASAN_OPTIONS "detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
        UBSAN_OPTIONS "print_stacktrace=1")
  elseif(mode STREQUAL "thread")
    set(flags -fsanitize=thread)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # g++ warns that atomic_thread_fence is not instrumented, in headers we do not own.
      add_compile_options(-Wno-tsan)
    endif()
    set(options TSAN_OPTIONS "halt_on_error=1:second_deadlock_stack=1")
  else()
    message(FATAL_ERROR "QORA_SANITIZE must be empty, address or thread, not '${mode}'")
  endif()
  # Frame pointers keep the reported stacks whole in optimised code; QORA_ASSERT checks its
  # invariants here too.
  add_compile_options(${flags} -fno-omit-frame-pointer)
  add_compile_definitions(QORA_ASSERTIONS)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The instrumentation confuses g++'s flow analysis, which then reports uninitialised reads in
    # Boost.Beast and mismatched deletes of Asio coroutine frames that are not there; the plain
    # build keeps both warnings.
    add_compile_options(-Wno-maybe-uninitialized -Wno-mismatched-new-delete)
  endif()
  add_link_options(${flags})

  # ctest reads this file before it starts any test, so the options reach every test however it
  # was added. Options the caller already set come last and win.
  set(script "${PROJECT_BINARY_DIR}/sanitizer_environment.cmake")
  set(text "")
  while(options)
    list(POP_FRONT options name value)
    string(APPEND text "set(ENV{${name}} \"${value}:\$ENV{${name}}\")\n")
  endwhile()
  file(WRITE "${script}" "${text}")
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
