// Provisioning downloads over TFTP: the configuration store's download client
// (config/cfg_download.h) as a TFTP read client of the provisioning server.
#pragma once

#include "net/tftp_client.h"

#include <cstdint>

// Installs the configuration store's download client factory: each client reads
// from the server's TFTP port `port`. The start order calls it before the phone's
// start-up provisions; tests give the port of their own server.
void InstallTftpDownloads(uint16_t port = TFTPClient::DEFAULT_PORT);
