// LocalUpdateServer: the update-server program run by a test on a scratch firmware directory, with its request log and fault commands.
#ifndef TESTS_SUPPORT_LOCALUPDATESERVER_H
#define TESTS_SUPPORT_LOCALUPDATESERVER_H

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/birdtool/BirdWriter.h"
#include "tests/support/FileText.h"
#include "tests/support/NoiseImage.h"
#include "tests/support/ChildProcess.h"

// The directory is ROOT/devices/SERIAL, ROOT/generic and ROOT/recovery with BUILD.bird files and
// ROOT/fix.txt (sim/README.md). The server logs to a file beside the root, so its standard output
// carries only the URL, "ready" and the answers to commands.
class LocalUpdateServer {
public:
    explicit LocalUpdateServer(const std::vector<std::string>& flags = {})
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "update-server-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            return;
        }
        scratch_ = pattern;
        root_ = scratch_ + "/firmware";
        log_ = scratch_ + "/requests.log";
        std::filesystem::create_directories(root_);
        std::vector<std::string> argv{KESTRELON_UPDATE_SERVER_BIN, "--root", root_, "--log", log_};
        argv.insert(argv.end(), flags.begin(), flags.end());
        process_ = std::make_unique<ChildProcess>(argv);
        const std::optional<std::string> url = process_->readLine(std::chrono::seconds(10));
        if (url && process_->readLine(std::chrono::seconds(10)) == "ready") {
            url_ = *url;
        }
    }

    ~LocalUpdateServer()
    {
        if (process_) {
            process_->write("quit\n");
            process_->wait(std::chrono::seconds(10));
            process_.reset();
        }
        if (!scratch_.empty()) {
            std::filesystem::remove_all(scratch_);
        }
    }

    LocalUpdateServer(const LocalUpdateServer&) = delete;
    LocalUpdateServer& operator=(const LocalUpdateServer&) = delete;

    // Empty when the server did not start.
    const std::string& url() const { return url_; }
    const std::string& root() const { return root_; }
    ChildProcess& process() { return *process_; }

    // Writes a BIRD file for the build into ROOT/where ("generic", "devices/1A2B3C4D", ...),
    // with an identity block naming the version unless it is empty; returns the file's bytes.
    std::string addBuild(const std::string& where, uint32_t build, const std::string& version, size_t imageSize = 2048)
    {
        BirdWriter writer;
        writer.AddFirmware(0x4000, NoiseImage(imageSize, build));
        if (!version.empty()) {
            writer.AddIdentity({std::to_string(build), version, "", "KS-HUB"});
        }
        const std::vector<uint8_t> file = writer.File();
        std::filesystem::create_directories(root_ + "/" + where);
        const std::string bytes(file.begin(), file.end());
        write(root_ + "/" + where + "/" + std::to_string(build) + ".bird", bytes);
        return bytes;
    }

    // Sends one command line and waits for its answer, "NAME done".
    bool command(const std::string& line)
    {
        const std::string name = line.substr(0, line.find(' '));
        return process_->write(line + "\n") && process_->readLine(std::chrono::seconds(10)) == name + " done";
    }

    // The request lines logged since the last call. Each is written before its answer is sent,
    // so every request a client has had an answer to is there.
    std::vector<std::string> requests()
    {
        const std::string text = contents(log_);
        std::vector<std::string> lines;
        for (size_t start = seen_; start < text.size();) {
            const size_t end = text.find('\n', start);
            if (end == std::string::npos) {
                break;
            }
            lines.push_back(text.substr(start, end - start));
            start = seen_ = end + 1;
        }
        return lines;
    }

private:
    std::string scratch_;
    std::string root_;
    std::string log_;
    std::string url_;
    size_t seen_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

#endif
