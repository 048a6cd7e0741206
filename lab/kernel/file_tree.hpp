#pragma once
// An in-memory file tree with directories, files, symbolic links and device nodes: the lab
// kernel's /sys, /dev and /proc. Paths resolve as the kernel resolves them: "." and ".."
// are physical (after links), links are followed up to 40 deep, relative link targets start
// at the link's directory.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ssd::lab {

class FileTree {
  public:
    // 0, or minus the error number.
    using WriteHook = std::function<int(const std::string& data)>;
    using ReadHook = std::function<std::string()>;

    struct DeviceNumber {
        bool block = false;
        unsigned major = 0;
        unsigned minor = 0;
    };

    FileTree();
    ~FileTree();

    void add_dir(const std::string& path);  // with every missing parent
    void add_file(const std::string& path, std::string content);
    // A file whose content is computed when read (nullptr: not readable, like a write-only
    // sysfs attribute) and which takes writes through `on_write` (nullptr: read-only).
    void add_attribute(const std::string& path, ReadHook on_read, WriteHook on_write);
    void add_link(const std::string& path, const std::string& target);
    void add_device(const std::string& path, DeviceNumber number);
    void clear();

    // Content of a file; nullopt when it does not exist or cannot be read.
    std::optional<std::string> read(const std::string& path) const;
    // 0, or minus the error number (-ENOENT, -EACCES for a read-only file, -EISDIR...).
    int write(const std::string& path, const std::string& data) const;
    std::vector<std::string> list(const std::string& path) const;
    std::optional<std::string> real_path(const std::string& path) const;
    std::optional<DeviceNumber> device(const std::string& path) const;

  private:
    struct Node;
    struct Found {
        const Node* node = nullptr;
        std::string path;
        int error = 0;  // errno when node is null
    };
    Found resolve(const std::string& path, bool follow_last) const;
    Node& make_parent(const std::string& path, std::string& leaf);

    std::unique_ptr<Node> root_;
};

}  // namespace ssd::lab
