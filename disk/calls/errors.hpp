#pragma once
// The five error kinds that the layers below the workflows raise.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace ssd {

// Common base so that a workflow can catch "any of the five kinds".
class report_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A failure with a numeric code: every kind but the tool error.
class report_coded_error : public report_error {
  public:
    report_coded_error(const std::string& message, std::int64_t code)
        : report_error(message), code(code) {}
    const std::int64_t code;
};

// The drive reported a failure (a negative transport result).
class report_device_error : public report_coded_error {
  public:
    explicit report_device_error(std::int64_t c)
        : report_coded_error("Device report error(code: " + std::to_string(c) + ")", c) {}
};

// The platform failed: open failure, or a positive platform error on any bus but ASM236X.
class report_driver_error : public report_coded_error {
  public:
    explicit report_driver_error(std::int64_t c)
        : report_coded_error("Drive report error(code: " + std::to_string(c) + ")", c) {}
};

// A condition found by the program itself.
class report_tool_error : public report_error {
  public:
    explicit report_tool_error(const std::string& text)
        : report_error("Tool report error(" + text + ")") {}
};

// An NVMe-shaped command ended with one of the encrypter statuses.
class report_encrypter_error : public report_coded_error {
  public:
    explicit report_encrypter_error(std::int64_t c)
        : report_coded_error("Encrypter report error(code: " + std::to_string(c) + ")", c) {}
};

// A positive platform error on the ASM236X bus; retried by the driver.
class report_io_error : public report_coded_error {
  public:
    explicit report_io_error(std::int64_t c)
        : report_coded_error("IO report error(code: " + std::to_string(c) + ")", c) {}
};

}  // namespace ssd
