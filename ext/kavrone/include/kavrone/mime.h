#pragma once
// The media-type names the runtime sends and recognises, written once so that every
// comparison (exact, byte for byte, case-sensitive) is against the same text. Inline
// variables: they are initialised before any static of a file that includes this header,
// so handler tables built at static initialisation can use them.

#include <string>

namespace kavrone::mime {

inline const std::string gif = "image/gif";
inline const std::string html = "text/html";
inline const std::string ipp = "application/ipp";
inline const std::string jpeg = "image/jpeg";
inline const std::string json = "application/json";
// An unset content type: no "Content-Type" header is written for it.
inline const std::string null;
inline const std::string pdf = "application/pdf";
inline const std::string plain = "text/plain";
inline const std::string png = "image/png";
inline const std::string postscript = "application/postscript";
inline const std::string urf = "image/urf";

}  // namespace kavrone::mime
