/* SPDX-License-Identifier: BSD-3-Clause */
// UID to user name, looked up once per UID in the password database.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace tolvane::top {

class UserNames {
  public:
    const std::string& name(std::uint32_t uid) {
        auto it = cache_.find(uid);
        if (it == cache_.end()) it = cache_.emplace(uid, look_up(uid)).first;
        return it->second;
    }

  private:
    static std::string look_up(std::uint32_t uid);
    std::map<std::uint32_t, std::string> cache_;
};

}  // namespace tolvane::top
