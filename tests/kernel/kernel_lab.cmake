# The real-kernel check: a static guest program, the host-side checker, and one test per kernel.
# The guest runs in an initramfs with no shared libraries, so it links statically. It takes the
# product's objects from the ssdcore archive (only those it needs: none of them may pull in a
# library without a static archive on Debian, such as libfmt or libudev) rather than the target,
# whose interface would bring the shared libraries along.
file(GLOB SSD_KERNEL_GUEST_SOURCES CONFIGURE_DEPENDS tests/kernel/guest/*.cpp)
add_executable(ssd_kernel_guest ${SSD_KERNEL_GUEST_SOURCES})
add_dependencies(ssd_kernel_guest ssdcore)
target_include_directories(ssd_kernel_guest PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(ssd_kernel_guest PRIVATE $<TARGET_FILE:ssdcore> nlohmann_json::nlohmann_json)
target_link_options(ssd_kernel_guest PRIVATE -static -s)

add_executable(ssd_kernel_check tests/kernel/check/check_main.cpp tests/kernel/host/lab_results.cpp)
target_include_directories(ssd_kernel_check PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(ssd_kernel_check PRIVATE nlohmann_json::nlohmann_json)

# One test per kernel, so that ctest -j2 boots both at once. SSD_KERNEL_LAB_KERNELS="stable"
# (or "backports") in the environment skips the other.
foreach(flavour stable backports)
  add_test(NAME kernel_lab_${flavour}
           COMMAND ${CMAKE_SOURCE_DIR}/tests/kernel/run.sh --kernels ${flavour}
                   --guest $<TARGET_FILE:ssd_kernel_guest> --check $<TARGET_FILE:ssd_kernel_check>
                   --work ${CMAKE_BINARY_DIR}/kernel-lab)
  set_tests_properties(kernel_lab_${flavour} PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77 LABELS kernel)
endforeach()
