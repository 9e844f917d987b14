#include "signin_source.hpp"

namespace kelto {
// Stand-in until the sign-in listener lands: no callback address.
std::string start_signin(const fw::app_handle&) { return {}; }
}  // namespace kelto
