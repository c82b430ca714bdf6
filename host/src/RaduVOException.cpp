/*
 * Carries a message that what() hands out as a C string; throwException puts the file and line
 * number before the details.
 */
#include "raduvo/RaduVOException.h"

namespace RaduVO {

RaduVOException::RaduVOException(const std::string& message) : message(message) {
}

RaduVOException::~RaduVOException() = default;

const char* RaduVOException::what() const noexcept {
    return message.c_str();
}

void throwException(const char* file, int line, const std::string& details) {
    throw RaduVOException(std::string(file) + ":" + std::to_string(line) + ": " + details);
}

} // namespace RaduVO
