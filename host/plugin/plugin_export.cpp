// The plug-in's one export.
extern "C" {
struct lua_State;
__attribute__((visibility("default"))) int register_in_engine(lua_State*) { return 0; }
}
