/*
 * Finds who listens on a local TCP port by reading /proc. listening_inodes parses /proc/net/tcp
 * and /proc/net/tcp6 for sockets in LISTEN state on that port, at loopback or wildcard addresses,
 * and collects their inode numbers. port_use then walks the fd links of each numeric /proc entry
 * for a "socket:[inode]" target and names the first process that matches through program_of.
 * Descriptor folders that cannot be read are skipped, so a port can be reported as listened with
 * no pid.
 */
#include "main/port_holder.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string_view>

namespace vestral {
namespace {

// The inodes of sockets that listen on `port` at an address that takes
// 127.0.0.1's connections. Columns: sl, local address (hex address:port),
// remote address, state (0A is LISTEN), queues, timer, retransmits, uid,
// timeout, inode.
std::set<std::string> listening_inodes(const std::filesystem::path& table, std::uint16_t port,
                                       const std::set<std::string_view>& addresses)
{
    std::set<std::string> inodes;
    std::ifstream file(table);
    std::string line;
    // The first line of the table holds the column titles.
    std::getline(file, line);
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const auto colon = local.find(':');
        if (state != "0A" || colon == std::string::npos) {
            continue;
        }
        unsigned long local_port = 0;
        try {
            // The port is hexadecimal: port 9980 appears as "0100007F:26FC".
            local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
        } catch (const std::exception&) {
            continue;
        }
        // The address is compared as /proc writes it, in uppercase hex, so the set must use the
        // same spelling.
        if (local_port == port && addresses.contains(std::string_view(local).substr(0, colon))) {
            inodes.insert(inode);
        }
    }
    return inodes;
}

std::string program_of(const std::filesystem::path& process)
{
    std::ifstream cmdline(process / "cmdline", std::ios::binary);
    std::string first;
    // argv[0] is the first NUL-separated field of cmdline; when it is empty, the short name in
    // comm is used instead.
    std::getline(cmdline, first, '\0');
    if (first.empty()) {
        std::ifstream comm(process / "comm");
        std::getline(comm, first);
        return first;
    }
    // "/usr/bin/foo" gives "foo".
    return std::filesystem::path(first).filename().string();
}

}  // namespace

PortUse port_use(std::uint16_t port)
{
    // 127.0.0.1 and 0.0.0.0 in /proc's byte order; in tcp6 every address,
    // and 127.0.0.1 and 0.0.0.0 mapped into IPv6.
    std::set<std::string> inodes = listening_inodes("/proc/net/tcp", port, {"0100007F", "00000000"});
    for (const std::string& inode :
         listening_inodes("/proc/net/tcp6", port,
                          {"00000000000000000000000000000000", "0000000000000000FFFF00000100007F",
                           "0000000000000000FFFF000000000000"})) {
        inodes.insert(inode);
    }
    PortUse use;
    use.listened = !inodes.empty();
    // With no listening inode found, the process search is skipped.
    if (!use.listened) {
        return use;
    }
    std::error_code error;
    // The error_code overloads keep an unreadable /proc, or a process that exits mid-scan, from
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Only entries with numeric names are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code unreadable;
        for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", unreadable)) {
            // For a target "socket:[12345]", substr(8, size - 9) gives "12345".
            const std::string target = std::filesystem::read_symlink(fd.path(), unreadable).string();
            if (target.starts_with("socket:[") && target.ends_with("]") &&
                inodes.contains(target.substr(8, target.size() - 9))) {
                // The first process holding one of the inodes is returned, even if other processes
                // share the socket.
                use.pid = static_cast<pid_t>(std::stol(name));
                use.program = program_of(entry.path());
                return use;
            }
        }
    }
    return use;
}

}  // namespace vestral
