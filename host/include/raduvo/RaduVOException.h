#ifndef RADUVO_RADUVOEXCEPTION_H_
#define RADUVO_RADUVOEXCEPTION_H_

#include <exception>
#include <string>

namespace RaduVO {

/**
 * The exception every check of the host layer and of the platform throws.
 * It is copyable, so a worker thread can keep one and rethrow it later on
 * another thread.
 */
class RaduVOException : public std::exception {
public:
    explicit RaduVOException(const std::string& message);
    ~RaduVOException() override;
    const char* what() const noexcept override;
private:
    std::string message;
};

/**
 * Throw a RaduVOException whose message is "<file>:<line>: <details>".
 */
[[noreturn]] void throwException(const char* file, int line, const std::string& details);

} // namespace RaduVO

#endif
