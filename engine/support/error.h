#pragma once
// The root of the engine's errors.

#include "kit/base/error.h"

namespace zimage {

class Error : public kit::Error {
public:
    using kit::Error::Error;
};

/// A file that could not be read, thrown as is by the readers.
class FileReadError : public Error {
public:
    FileReadError(std::string path, std::string reason)
        : Error({}, "cannot read " + path + ": " + reason),
          path(std::move(path)) {}
    std::string path;
};

/// Malformed JSON, or JSON that does not decode into the record asked for.
class JSONDecodingError : public Error {
public:
    explicit JSONDecodingError(std::string detail) : Error({}, std::move(detail)) {}
};

}  // namespace zimage
