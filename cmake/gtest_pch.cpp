// The source of the precompiled GoogleTest header that the native test programs reuse
// (cmake/variants.cmake): a target needs a source of its own to make one.
