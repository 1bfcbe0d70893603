namespace tolven_studio_lib {
int run();
}
namespace tolven_studio {
int main() { return tolven_studio_lib::run(); }
}  // namespace tolven_studio

int main() { return tolven_studio::main(); }
