# Sanitizer builds (the asan and tsan presets): CORVANE_SANITIZE is the list handed to -fsanitize=
# for every C and C++ target, "address,undefined" or "thread". Undefined behaviour stops the
# program at the first report, so that a test in which it happens fails rather than only prints.
set(CORVANE_SANITIZE "" CACHE STRING "Sanitizers for every target (-fsanitize=), empty for none")
if(CORVANE_SANITIZE)
  add_compile_options(-fsanitize=${CORVANE_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${CORVANE_SANITIZE})
  if(CORVANE_SANITIZE MATCHES "undefined")
    # The vptr check alone can go on after a report, so that one test may let it (see
    # tests/sanitizers/sanitizers.cmake); halt_on_error=1 in every other test makes its reports
    # fatal too.
    add_compile_options(-fno-sanitize-recover=all -fsanitize-recover=vptr)
    add_link_options(-fno-sanitize-recover=all -fsanitize-recover=vptr)
  endif()
  if(CORVANE_SANITIZE MATCHES "thread")
    # asio brackets handler calls in std::atomic_thread_fence, which ThreadSanitizer does not
    # model (g++ says so with -Wtsan); the order those calls need comes from the scheduler's
    # mutex, which it does see.
    add_compile_options(-Wno-tsan)
  endif()
endif()
