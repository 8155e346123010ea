#include "net/cfg_tftp_download.h"

#include "config/cfg_download.h"

namespace {

uint16_t g_port = TFTPClient::DEFAULT_PORT;

class TftpDownloadClient : public QD::CfgDownloadClient {
public:
    TftpDownloadClient(const char* server, uint16_t port) : client_(server, nullptr, nullptr, 0, port) {}

    // Provisioning waits briefly for each packet (quick mode); the files are
    // always read as they are.
    int get(const char* file, char** buffer, int /*mode*/, size_t limit) override {
        return client_.get(file, buffer, true, limit);
    }
    int last_error() const override { return client_.error(); }
    const char* error_string() const override { return client_.error_string(); }

private:
    TFTPClient client_;
};

QD::CfgDownloadClient* create_client(const char* server) {
    return new TftpDownloadClient(server, __atomic_load_n(&g_port, __ATOMIC_ACQUIRE));
}

} // namespace

void InstallTftpDownloads(uint16_t port) {
    __atomic_store_n(&g_port, port, __ATOMIC_RELEASE);
    QD::SetCfgDownloadClientFactory(create_client);
}
