/* SPDX-License-Identifier: BSD-3-Clause */
// UID to user name, looked up once per UID in the password database.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace tolvane::top {

class UserNames {
  public:
    // The user's name, or the UID in decimal where the database has none:
    // what the table shows.
    const std::string& name(std::uint32_t uid) { return entry(uid).text; }
    // Whether the database names the UID, which the UID's decimal form in
    // name() cannot tell from a user called so.
    bool has_name(std::uint32_t uid) { return entry(uid).found; }

  private:
    struct Entry {
        std::string text;
        bool found = false;
    };
    const Entry& entry(std::uint32_t uid) {
        auto it = cache_.find(uid);
        if (it == cache_.end()) it = cache_.emplace(uid, look_up(uid)).first;
        return it->second;
    }
    static Entry look_up(std::uint32_t uid);
    std::map<std::uint32_t, Entry> cache_;
};

}  // namespace tolvane::top
