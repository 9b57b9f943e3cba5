// The provider's steps that belong to later stages of the tunnel: the
// network settings and the data channel and packet flow. Each stands here
// until its stage takes its
// place (then it moves to a file of that stage); most do nothing yet.

#include "tunnel/provider/packet_tunnel_provider.hpp"

namespace qm {


}  // namespace qm
