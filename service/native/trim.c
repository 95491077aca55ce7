/*
 * The allocator's free memory given back to the system, for the service's
 * main thread to call after a flood of connections. glibc returns what is
 * freed only from the top of each heap; what a flood's connections held
 * in the middle of the main heap stays resident until malloc_trim asks
 * for it, and Node.js has no call for that.
 *
 * A Node-API module. Node-API is a stable C ABI: its few declarations are
 * written out here, so that building needs a C compiler and no Node.js
 * headers (Debian's nodejs ships none). The functions resolve against the
 * node executable when the module is loaded.
 */
#include <stdbool.h>
#include <stddef.h>
#include <stdlib.h> /* defines __GLIBC__ with glibc */
#if defined(__GLIBC__)
#include <malloc.h>
#endif

typedef struct napi_env__ *napi_env;
typedef struct napi_value__ *napi_value;
typedef struct napi_callback_info__ *napi_callback_info;
typedef int napi_status; /* napi_ok is 0 */
typedef napi_value (*napi_callback)(napi_env, napi_callback_info);

napi_status napi_create_function(napi_env, const char *, size_t, napi_callback, void *, napi_value *);
napi_status napi_get_boolean(napi_env, bool, napi_value *);
napi_status napi_set_named_property(napi_env, napi_value, const char *, napi_value);

/* trim(): true when memory was given back. */
static napi_value trim(napi_env env, napi_callback_info info)
{
	(void)info;
	bool released = false;
#if defined(__GLIBC__)
	released = malloc_trim(0) != 0;
#endif
	napi_value result = NULL;
	napi_get_boolean(env, released, &result);
	return result;
}

napi_value napi_register_module_v1(napi_env env, napi_value exports)
{
	napi_value function = NULL;
	if (napi_create_function(env, "trim", 4, trim, NULL, &function) == 0)
		napi_set_named_property(env, exports, "trim", function);
	return exports;
}
