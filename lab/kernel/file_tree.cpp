/*
 * Holds the tree as Node objects owned from root_, each directory's children in a name-sorted map.
 * The add functions create missing parents through make_parent and add_dir, and the new leaf
 * replaces whatever had that name. Every query first calls resolve, which walks an absolute path
 * component by component, splicing link targets into the remaining work, and then reads the node
 * it returns according to its type.
 */
#include "lab/kernel/file_tree.hpp"

#include <cerrno>
#include <deque>
#include <stdexcept>

namespace ssd::lab {

// One node type serves all four kinds, and only the fields of its kind are used: children for a
// directory, content or the hooks for a file, target for a link, number for a device.
struct FileTree::Node {
    enum class Type { dir, file, link, device } type = Type::dir;
    std::map<std::string, std::unique_ptr<Node>> children;
    std::string content;
    ReadHook on_read;
    WriteHook on_write;
    bool readable = true;
    std::string target;
    DeviceNumber number;
};

namespace {

// Splits on '/' and drops empty parts, so "//a///b/" gives a and b; "." and ".." are kept for
// resolve to handle.
std::deque<std::string> components(const std::string& path) {
    std::deque<std::string> out;
    std::size_t i = 0;
    while (i <= path.size()) {
        const std::size_t j = path.find('/', i);
        const std::size_t end = j == std::string::npos ? path.size() : j;
        if (end > i) out.push_back(path.substr(i, end - i));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    return out;
}

}  // namespace

FileTree::FileTree() : root_(std::make_unique<Node>()) {}
FileTree::~FileTree() = default;

void FileTree::clear() {
    root_ = std::make_unique<Node>();
}

void FileTree::add_dir(const std::string& path) {
    Node* cur = root_.get();
    for (const auto& c : components(path)) {
        auto& child = cur->children[c];
        if (!child) child = std::make_unique<Node>();
        // An existing file, link or device on the way is an error; links are not followed here.
        if (child->type != Node::Type::dir)
            throw std::logic_error("lab file tree: " + path + " crosses a non-directory");
        cur = child.get();
    }
}

FileTree::Node& FileTree::make_parent(const std::string& path, std::string& leaf) {
    const auto slash = path.rfind('/');
    // A path without a slash, or ending in one, has no leaf name; "/x" gives leaf x under the
    // root, whose parent text is empty.
    if (slash == std::string::npos || slash + 1 == path.size())
        throw std::logic_error("lab file tree: bad path " + path);
    leaf = path.substr(slash + 1);
    const std::string parent = path.substr(0, slash);
    add_dir(parent);
    Node* cur = root_.get();
    for (const auto& c : components(parent))
        cur = cur->children[c].get();
    return *cur;
}

void FileTree::add_file(const std::string& path, std::string content) {
    std::string leaf;
    auto node = std::make_unique<Node>();
    node->type = Node::Type::file;
    node->content = std::move(content);
    // The assignment replaces any node of that name, a directory together with its whole subtree.
    make_parent(path, leaf).children[leaf] = std::move(node);
}

void FileTree::add_attribute(const std::string& path, ReadHook on_read, WriteHook on_write) {
    std::string leaf;
    auto node = std::make_unique<Node>();
    node->type = Node::Type::file;
    node->readable = static_cast<bool>(on_read);
    node->on_read = std::move(on_read);
    node->on_write = std::move(on_write);
    make_parent(path, leaf).children[leaf] = std::move(node);
}

void FileTree::add_link(const std::string& path, const std::string& target) {
    std::string leaf;
    auto node = std::make_unique<Node>();
    node->type = Node::Type::link;
    node->target = target;
    make_parent(path, leaf).children[leaf] = std::move(node);
}

void FileTree::add_device(const std::string& path, DeviceNumber number) {
    std::string leaf;
    auto node = std::make_unique<Node>();
    node->type = Node::Type::device;
    node->number = number;
    make_parent(path, leaf).children[leaf] = std::move(node);
}

FileTree::Found FileTree::resolve(const std::string& path, bool follow_last) const {
    // Relative paths are not resolved and report ENOENT.
    if (path.empty() || path[0] != '/') return Found{nullptr, "", ENOENT};
    std::deque<std::string> todo = components(path);
    // stack holds the root plus one node per entry of names, so both shrink together on ".."; ".."
    // at the root stays at the root.
    std::vector<const Node*> stack{root_.get()};
    std::vector<std::string> names;
    int links = 0;
    while (!todo.empty()) {
        const std::string c = std::move(todo.front());
        todo.pop_front();
        if (c == ".") continue;
        if (c == "..") {
            if (!names.empty()) {
                names.pop_back();
                stack.pop_back();
            }
            continue;
        }
        const Node* cur = stack.back();
        if (cur->type != Node::Type::dir) return Found{nullptr, "", ENOTDIR};
        const auto it = cur->children.find(c);
        if (it == cur->children.end()) return Found{nullptr, "", ENOENT};
        const Node* child = it->second.get();
        // A link is followed unless it is the last component and follow_last is false; the link
        // itself is never pushed, so a relative target continues from the link's directory.
        if (child->type == Node::Type::link && (!todo.empty() || follow_last)) {
            if (++links > 40) return Found{nullptr, "", ELOOP};
            if (!child->target.empty() && child->target[0] == '/') {
                stack.resize(1);
                names.clear();
            }
            auto t = components(child->target);
            // The target's components go in front of what was left: "/a/l/b" with l pointing to
            // "../c" continues as .., c, b from /a and ends at /c/b.
            todo.insert(todo.begin(), t.begin(), t.end());
            continue;
        }
        stack.push_back(child);
        names.push_back(c);
    }
    std::string real;
    for (const auto& n : names)
        real += "/" + n;
    // The real path is rebuilt from the names kept, so it holds no links, "." or ".."; the root
    // alone gives "/".
    return Found{stack.back(), real.empty() ? "/" : real, 0};
}

std::optional<std::string> FileTree::read(const std::string& path) const {
    const Found f = resolve(path, true);
    // Directories, links, devices and attributes without a read hook all give nullopt.
    if (!f.node || f.node->type != Node::Type::file || !f.node->readable) return std::nullopt;
    return f.node->on_read ? f.node->on_read() : f.node->content;
}

int FileTree::write(const std::string& path, const std::string& data) const {
    const Found f = resolve(path, true);
    if (!f.node) return -f.error;
    if (f.node->type == Node::Type::dir) return -EISDIR;
    // Plain files from add_file have no write hook, so writing them gives -EACCES.
    if (f.node->type != Node::Type::file || !f.node->on_write) return -EACCES;
    return f.node->on_write(data);
}

std::vector<std::string> FileTree::list(const std::string& path) const {
    const Found f = resolve(path, true);
    std::vector<std::string> names;
    if (!f.node || f.node->type != Node::Type::dir) return names;
    for (const auto& [name, node] : f.node->children)
        names.push_back(name);
    return names;
}

std::optional<std::string> FileTree::real_path(const std::string& path) const {
    const Found f = resolve(path, true);
    if (!f.node) return std::nullopt;
    return f.path;
}

std::optional<FileTree::DeviceNumber> FileTree::device(const std::string& path) const {
    const Found f = resolve(path, true);
    if (!f.node || f.node->type != Node::Type::device) return std::nullopt;
    return f.node->number;
}

}  // namespace ssd::lab
