#pragma once
// The permission authority: decides whether a page may call one of the
// framework's or a component's own commands. The application's own commands
// never come here: they are open to every window.

#include "framework/context.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace fw {

// Shell-style glob: '*' any run, '?' one character, '[...]' a set.
bool glob_match(std::string_view pattern, std::string_view text);

class Authority {
 public:
  Authority() = default;
  explicit Authority(ResolvedPermissions table) : table_(std::move(table)) {}

  // any thread. Admitted when the command has a grant whose origin fits and
  // whose webview patterns match the webview or window patterns match the
  // window. The refusal text names the command and the caller.
  std::expected<void, std::string> check(std::string_view command, std::string_view window,
                                         std::string_view webview, Origin origin) const;

  const ResolvedPermissions& table() const { return table_; }

 private:
  ResolvedPermissions table_;
};

}  // namespace fw
