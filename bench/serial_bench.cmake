# Throughput of the platform's serial services over real pseudo-terminals: bytes read through
# DataReader as the read loop reads them, bytes and lines stored through DataWriter, opening and
# closing a device, and a listing. Run: build/bench/serial_bench (the system's ports stay off).
add_executable(serial_bench ${CMAKE_CURRENT_LIST_DIR}/serial_bench.cpp)
target_link_libraries(serial_bench PRIVATE corvane_platform corvane_bench_main benchmark::benchmark
  corvane_internal_headers)
