// Interface records the catalog state holds directly, in the same shape as the interface's
// own; replaced by the interface header once it is in.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tarnhollow::catalog {

enum class KeyDialogMode { Paste, Generate };

struct Icon {
  std::vector<uint8_t> data;
  std::string mime;
  bool operator==(const Icon&) const = default;
};

struct ConnectingAs {
  std::string access_id;
  std::string identity;
  bool operator==(const ConnectingAs&) const = default;
};

struct UpdateNotice {
  std::string version;
  bool mandatory = false;
  bool downloading = false;
  bool downloaded = false;
  bool operator==(const UpdateNotice&) const = default;
};

namespace credentials_status {
struct Loading {
  bool operator==(const Loading&) const = default;
};
struct Ready {
  bool operator==(const Ready&) const = default;
};
struct NotConfigured {
  bool operator==(const NotConfigured&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
}  // namespace credentials_status

using CredentialsStatus =
    std::variant<credentials_status::Loading, credentials_status::Ready,
                 credentials_status::NotConfigured, credentials_status::Error>;

}  // namespace tarnhollow::catalog
