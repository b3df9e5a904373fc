// The image's bytes through the component over a network port: ser2net on loopback exporting a
// pty as telnet(rfc2217), against the same bytes through the component straight onto a local
// pty. One byte a call, as the window sends an image.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "BenchModes.h"
#include "BenchSupport.h"
#include "Comm.h"

namespace flashmon::bench {

namespace {

int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

bool Listening(int Port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", Port);
    while (std::getline(tcp, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        if (local == want && state == "0A") return true;
    }
    return false;
}

class Ser2net {
public:
    explicit Ser2net(const std::string& Device) : FPort(FreePort()) {
        char tmpl[] = "/tmp/flashmon-bench-ser2net-XXXXXX";
        if (!mkdtemp(tmpl)) Fail("mkdtemp failed");
        FDir = tmpl;
        std::ofstream(FDir + "/ser2net.yaml") << "%YAML 1.1\n---\nconnection: &bench\n  accepter: telnet(rfc2217),tcp,127.0.0.1,"
                                               << FPort << "\n  connector: serialdev," << Device
                                               << ",9600n81,local\n";
        FPid = fork();
        if (FPid < 0) Fail("fork failed");
        if (FPid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            const std::string config = FDir + "/ser2net.yaml", pidFile = FDir + "/ser2net.pid";
            execl("/usr/sbin/ser2net", "ser2net", "-n", "-c", config.c_str(), "-P", pidFile.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; !Listening(FPort); ++i) {
            if (i > 1000) Fail("ser2net did not come up (is it installed? scripts/deps.sh installs it)");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Ser2net() {
        kill(FPid, SIGTERM);
        int status = 0;
        waitpid(FPid, &status, 0);
        std::remove((FDir + "/ser2net.yaml").c_str());
        std::remove((FDir + "/ser2net.pid").c_str());
        rmdir(FDir.c_str());
    }
    std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(FPort); }

private:
    int FPort;
    std::string FDir;
    pid_t FPid = -1;
};

// TComm::Write, one byte a call, on a port opened as the window opens its own; bytes per second
// until the last byte reached the line.
double ComponentRate(const std::string& Device, MasterReader& Reader, const std::string& Wire) {
    TComm comm(nullptr);
    comm.SetDeviceName(Device);
    comm.SetBaudRate(TBaudRate::br57600);
    comm.SetMonitorEvents({TCommEventType::evRxChar});
    comm.Open();
    if (!comm.Enabled()) Fail("the component could not open " + Device);
    Reader.Reset(Wire.size());
    const auto t0 = Clock::now();
    for (char byte : Wire) {
        if (comm.Write(&byte, 1) != 1) Fail("TComm::Write failed on " + Device);
    }
    if (!Reader.WaitFor(Wire.size(), 300)) Fail("the bytes did not all arrive through " + Device);
    const double seconds = std::chrono::duration<double>(Reader.ReachedAt() - t0).count();
    comm.Close();
    if (Reader.Taken() != Wire) Fail("the bytes arrived changed through " + Device);
    return static_cast<double>(Wire.size()) / seconds;
}

}  // namespace

int RunNetwork(const Options& Opts) {
    const std::string image = std::filesystem::absolute(Opts.Text("image", "")).string();
    const long rounds = std::max(1L, Opts.Number("rounds", 3));
    const std::string wire = CompactForm(image);
    Pty local{Pty::SlaveSide::OpenRaw};
    MasterReader localReader(local.Master(), true);
    Pty remote{Pty::SlaveSide::OpenRaw};
    MasterReader remoteReader(remote.Master(), true);
    Ser2net server(remote.SlavePath());

    // Paired rounds, the order alternating; the figure is the median of the pairs' ratios.
    std::vector<double> ratios;
    double bestLocal = 0, bestNet = 0;
    for (long r = 0; r < rounds; ++r) {
        double localRate = 0, netRate = 0;
        if (r % 2 == 0) {
            localRate = ComponentRate(local.SlavePath(), localReader, wire);
            netRate = ComponentRate(server.Url(), remoteReader, wire);
        } else {
            netRate = ComponentRate(server.Url(), remoteReader, wire);
            localRate = ComponentRate(local.SlavePath(), localReader, wire);
        }
        bestLocal = std::max(bestLocal, localRate);
        bestNet = std::max(bestNet, netRate);
        ratios.push_back(netRate / localRate);
    }
    char beside[256];
    std::snprintf(beside, sizeof beside,
                  "median of %ld paired rounds, from %.2f to %.2f; best through ser2net %.0f KB/s, best local pty "
                  "%.0f KB/s; %zu bytes; the line at 57600 8N1 needs 5.76 KB/s",
                  rounds, Percentile(ratios, 0), Percentile(ratios, 100), bestNet / 1000.0, bestLocal / 1000.0,
                  wire.size());
    // A tenth of a local pty's rate (about 100 KB/s here) still feeds a 921600 bit/s line (92 KB/s):
    // the network port must never be what slows a download.
    Figure("transfer.rfc2217_vs_pty", Percentile(ratios, 50), "", ">=", 0.1, beside);
    return 0;
}

}  // namespace flashmon::bench
