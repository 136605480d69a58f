// The provisioning tool's session and the four-level tree read from the provisioning portal.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

namespace provisioning {

// A list of entries with a current element. Entries live in a deque so that a reference to one
// stays valid while later entries are appended (a loader holds its target entry that way).
template <class Entry>
struct EntryList {
  std::deque<Entry> items;
  int64_t current = -1;  // index into items, or -1 when none is current

  Entry &append(Entry entry) {
    items.push_back(std::move(entry));
    current = static_cast<int64_t>(items.size()) - 1;
    return items.back();
  }
  // The current entry, or null when there is none.
  Entry *currentEntry() {
    return current >= 0 && current < static_cast<int64_t>(items.size()) ? &items[static_cast<size_t>(current)]
                                                                        : nullptr;
  }
  const Entry *currentEntry() const { return const_cast<EntryList *>(this)->currentEntry(); }
  int64_t size() const { return static_cast<int64_t>(items.size()); }
  bool empty() const { return items.empty(); }
  void clear() {
    items.clear();
    current = -1;
  }
};

struct PhoneAccountEntry {
  std::string name;      // SIP account name (link text)
  std::string id;        // id in the "/account/phoneaccount/" link
  std::string password;  // SIP password; empty until fetched for the card
};

struct ExtensionEntry {
  std::string number;       // extension number (link text of the row)
  std::string name;         // the row's name cell; may be empty
  std::string callGroupId;  // id in the row's "/account/callgroup/" link
  EntryList<PhoneAccountEntry> accounts;
};

// A loaded flag: written by a loader after its last append (release), read by the main thread
// (acquire), so a set flag guarantees the list below it is complete.
struct LoadedFlag {
  std::atomic<bool> value{false};
  LoadedFlag() = default;
  LoadedFlag(const LoadedFlag &other) : value(other.get()) {}
  LoadedFlag &operator=(const LoadedFlag &other) {
    set(other.get());
    return *this;
  }
  bool get() const { return value.load(std::memory_order_acquire); }
  void set(bool v) { value.store(v, std::memory_order_release); }
};

struct CustomerEntry {
  std::string id;
  std::string name;
  EntryList<ExtensionEntry> extensions;
  LoadedFlag extensionsLoaded;
};

struct ResellerEntry {
  std::string id;
  std::string name;
  EntryList<CustomerEntry> customers;
  LoadedFlag customersLoaded;
};

// One per program run. user and password are set by the login window; resellerId and
// resellerName once before the main loop; the tree grows level by level.
struct ProvisioningSession {
  std::string user;
  std::string password;
  std::string otp;  // the login window has no field for it: stays empty
  std::string resellerId;
  std::string resellerName;
  EntryList<ResellerEntry> resellers;
  LoadedFlag resellersLoaded;
};

}  // namespace provisioning
