// What went wrong, as a value: the modules of the sender return it, and only the program's entry
// (send.cpp) or a library's caller decides what it means for the process.
#pragma once

#include <string>
#include <utility>
#include <variant>

enum class error_kind {
    usage,      // the request itself is wrong (a bad option, size or wall file)
    failure,    // it could not be carried out (a file, a host, the network)
    unresolved, // a host name that does not resolve
    refused,    // a canvas refused the datagrams (nothing listens at its port)
};

struct error {
    error_kind kind = error_kind::failure;
    std::string message;
};

inline error bad_usage(std::string message) {
    return {error_kind::usage, std::move(message)};
}
inline error failure(std::string message) {
    return {error_kind::failure, std::move(message)};
}

// A value or the error that stood in its way.
template <class T> class result {
  public:
    result(T value) : held(std::move(value)) {}
    result(error e) : held(std::move(e)) {}

    explicit operator bool() const { return held.index() == 0; }
    T &operator*() { return std::get<0>(held); }
    const T &operator*() const { return std::get<0>(held); }
    T *operator->() { return &std::get<0>(held); }
    const T *operator->() const { return &std::get<0>(held); }
    const error &failed() const { return std::get<1>(held); }

  private:
    std::variant<T, error> held;
};

// Success with nothing to give, or an error.
struct done {};
using outcome = result<done>;
