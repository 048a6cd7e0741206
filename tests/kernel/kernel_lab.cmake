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

# The USB test's two guest programs. The device side (GadgetFS on dummy_hcd) plays the lab's
# Cypress bridge and drive, and the host side runs the product's libusb code. Both bring the
# product's shared libraries along (libfmt has no static archive on Debian, nor has libudev,
# which Debian's static libusb would need), so both link dynamically; run.sh copies the shared
# libraries ldd names, and the dynamic loader, beside them.
file(GLOB SSD_KERNEL_GADGET_SOURCES CONFIGURE_DEPENDS tests/kernel/guest/usb_gadget/*.cpp)
add_executable(ssd_kernel_gadget ${SSD_KERNEL_GADGET_SOURCES})
target_include_directories(ssd_kernel_gadget PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(ssd_kernel_gadget PRIVATE ssdlablib Threads::Threads)
target_link_options(ssd_kernel_gadget PRIVATE -Wl,--as-needed -s)

file(GLOB SSD_KERNEL_USB_HOST_SOURCES CONFIGURE_DEPENDS tests/kernel/guest/usb_host/*.cpp)
add_executable(ssd_kernel_usb_host ${SSD_KERNEL_USB_HOST_SOURCES})
target_link_libraries(ssd_kernel_usb_host PRIVATE ssdcore PkgConfig::LIBUSB)
# Only the libraries it calls into go into the guest.
target_link_options(ssd_kernel_usb_host PRIVATE -Wl,--as-needed -s)

add_executable(ssd_kernel_check tests/kernel/check/check_main.cpp tests/kernel/host/lab_results.cpp)
target_include_directories(ssd_kernel_check PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(ssd_kernel_check PRIVATE nlohmann_json::nlohmann_json)

# One test per kernel, so that ctest -j2 boots both at once. SSD_KERNEL_LAB_KERNELS="stable"
# (or "backports") in the environment skips the other.
foreach(flavour stable backports)
  add_test(NAME kernel_lab_${flavour}
           COMMAND ${CMAKE_SOURCE_DIR}/tests/kernel/run.sh --kernels ${flavour}
                   --guest $<TARGET_FILE:ssd_kernel_guest> --check $<TARGET_FILE:ssd_kernel_check>
                   --usb-gadget $<TARGET_FILE:ssd_kernel_gadget>
                   --usb-host $<TARGET_FILE:ssd_kernel_usb_host>
                   --work ${CMAKE_BINARY_DIR}/kernel-lab)
  set_tests_properties(kernel_lab_${flavour} PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77 LABELS kernel)
endforeach()
