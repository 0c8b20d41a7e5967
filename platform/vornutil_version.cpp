// Placeholder translation unit so the platform library always has a source.
namespace vornutil_detail {
[[maybe_unused]] static constexpr int kAbi = 1;
}
