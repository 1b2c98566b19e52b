// Version text of the common library.
namespace qv {
const char* qv_common_version() { return "0.1"; }
}  // namespace qv
