// The catalog's state: everything the window shows and everything the state machine needs to
// decide what comes next. Owned by one thread; changed only by the reducer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/secret.hpp"
#include "catalog-core/interface.hpp"
#include "core/api_records.hpp"
#include "core/state_records.hpp"

namespace tarnhollow::catalog {

// What RetryPressed repeats after an error.
struct RetryTarget {
  enum Kind { Login, Restore, Context, Catalog };
  Kind kind = Login;
  std::string alias;  // Catalog only: the workspace the catalog was loaded for, maybe empty
  bool operator==(const RetryTarget&) const = default;
};

// Sign-in and loading status of the main screen.
struct CatalogStatus {
  struct LoggedOut {
    bool operator==(const LoggedOut&) const = default;
  };
  struct LoggingIn {
    std::optional<std::string> url;
    bool operator==(const LoggingIn&) const = default;
  };
  struct Loading {
    bool operator==(const Loading&) const = default;
  };
  struct Ready {
    bool operator==(const Ready&) const = default;
  };
  struct Error {
    std::string message;
    RetryTarget retry;
    bool operator==(const Error&) const = default;
  };
  std::variant<LoggedOut, LoggingIn, Loading, Ready, Error> value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  bool operator==(const CatalogStatus&) const = default;
};

// An access of the catalog reply plus its icon once the icon job has delivered it.
struct CatalogItem {
  api::Access access;
  std::optional<Icon> icon;
  bool operator==(const CatalogItem&) const = default;
};

// Where each access id first stands in a list of items, for the messages that name an access:
// a look-up instead of a walk over tens of thousands of items. Derived data: it takes no part
// in comparisons, a copy starts cold, and it builds itself again whenever the number of items
// is not the one it was made for; the reducer rebuilds it whenever it replaces the items. A
// hit is checked against the item's id and a miss falls back to the walk, so it never names a
// wrong item; only items changed outside the reducer to as many others could make it answer a
// later twin of an id (a catalog's ids are distinct).
class ItemIndex {
 public:
  ItemIndex() = default;
  ItemIndex(const ItemIndex&) {}
  ItemIndex& operator=(const ItemIndex&);
  ItemIndex(ItemIndex&& other) noexcept;
  ItemIndex& operator=(ItemIndex&& other) noexcept;
  bool operator==(const ItemIndex&) const { return true; }

  void rebuild(const std::vector<CatalogItem>& items);
  // The position of the first item with `id`, or none.
  std::optional<size_t> find(const std::vector<CatalogItem>& items, std::string_view id);

 private:
  static constexpr size_t kCold = SIZE_MAX;
  // (hash of the id, position), ordered: equal hashes keep the positions in order.
  std::vector<std::pair<size_t, uint32_t>> entries_;
  size_t built_for_ = kCold;
};

// A parsed deep link waiting to be applied.
struct PendingLink {
  std::string workspace;
  std::string id;
  bool operator==(const PendingLink&) const = default;
};

struct CredentialDialogState {
  std::string access_id;
  std::string username;
  std::string domain;
  SecretString password;
  std::optional<std::vector<api::credential::StoredCredential>> stored;  // absent: loading
  std::optional<std::string> selected_id;
  std::optional<std::string> error;
  bool store_available = true;
  bool store = true;
  bool update_stored = false;
  bool operator==(const CredentialDialogState&) const = default;
};

struct CatalogState {
  // Session and workspace.
  CatalogStatus status;
  std::vector<api::Workspace> workspaces;
  std::optional<std::string> current_workspace;
  std::vector<std::string> recent_workspaces;  // most recent first, at most 3
  api::User user;
  std::vector<CatalogItem> items;
  ItemIndex item_index;  // of `items`
  std::string search;
  std::optional<PendingLink> pending_link;
  uint64_t launch_seq = 0;
  // Generation of the user, context and catalog loads: every load effect carries the value it
  // was started with, and a result of an older one is dropped, so that a result arriving after
  // a sign-out, a new sign-in or a workspace switch cannot land on the new state. It survives
  // the sign-out reset so that a load started before it stays stale afterwards.
  uint64_t load_generation = 0;

  // Display and layout.
  state::Preferences preferences;
  tarnhollow::Language language = tarnhollow::Language::Pt;  // never System
  // What the System preference stands for (never System): resolved from the environment once,
  // at start-up, so that the state machine itself never reads it.
  tarnhollow::Language system_language = tarnhollow::Language::Pt;
  bool dark = false;
  bool panel_open = false;
  bool prefs_open = false;
  std::optional<std::string> workspace_query;  // present while the switcher is open
  std::optional<std::string> notice;
  std::optional<std::string> warning;
  // The failure of the last opening (an access or a terminal) while its banner is up: the next
  // opening that succeeds takes that banner away, and no other.
  std::optional<std::string> opening_warning;

  // Access opening and dialogs.
  std::optional<ConnectingAs> connecting_as;
  std::optional<CredentialDialogState> credential_dialog;
  std::optional<UpdateNotice> update_notice;
  bool credentials_open = false;
  CredentialsStatus credentials_status;
  std::vector<api::credential::StoredCredential> credentials;
  std::optional<ChangePasswordDialog> change_password_dialog;
  std::optional<api::credential::StoredCredential> remove_credential_confirm;
  std::optional<NewKeyDialog> new_key_dialog;

  bool operator==(const CatalogState&) const = default;
};

// The state before anything is known, with the display language and the System preference
// both standing for `system_language` (Pt or En).
CatalogState initial_state(tarnhollow::Language system_language);

// Back to the initial state, keeping the preferences, the recent workspaces, the dark flag,
// the display and system languages, the update notice and the load generation (moved on, so
// that loads started before stay stale).
void reset_for_sign_out(CatalogState& state);

}  // namespace tarnhollow::catalog
