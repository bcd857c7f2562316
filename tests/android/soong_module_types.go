// The module types that soong_build knows are those of the packages linked into it: Debian's
// soong_build main package names only the core ones, so this file adds the C and C++ types
// (cc_library_shared, cc_test, cc_fuzz and the rest) for the analysis of Android.bp.
package main

import _ "android/soong/cc"
