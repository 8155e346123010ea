// Keeps this folder's library buildable until its first real source arrives;
// delete it then.
namespace qd_placeholder { int screens_library_anchor = 0; }
