// The listening socket, opened before any daemon starts so that a port in
// use or a bad address is told at once.
#pragma once

#include <string>

namespace kvtexport {

// "127.0.0.1:9464", "[::1]:0", "0.0.0.0:9464": numeric addresses only.
// False with *pWhy naming what was wrong (*pbUsage: the text itself).
bool OpenListener(const std::string &listen, int *pfd, unsigned *puPort, bool *pbUsage, std::string *pWhy);

}  // namespace kvtexport
