// placeholder
namespace kvt {}
