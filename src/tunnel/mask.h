// Pipe rules name their destination as a URL that may carry a user name and
// password (an FTP share, a WebDAV folder). Log lines show such URLs with
// the password replaced, so a debug log never holds a share's secret.
#pragma once

#include <string>
#include <string_view>

namespace zenmar::tunnel {

// Returns `text` with the password of every "scheme://user:password@"
// it contains replaced by "xxxxx"; the rest is unchanged.
std::string MaskURLPasswords(std::string_view text);

}  // namespace zenmar::tunnel
