/* Stand-in for the file manager extension: it exports the entry points the file manager
 * looks for and registers no types, so loading it changes nothing. */
#define EXPORT __attribute__((visibility("default")))

EXPORT void nautilus_module_initialize(void* module)
{
    (void)module;
}

EXPORT void nautilus_module_shutdown(void)
{
}

EXPORT void nautilus_module_list_types(const void** types, int* num_types)
{
    if (types != 0)
        *types = 0;
    if (num_types != 0)
        *num_types = 0;
}
