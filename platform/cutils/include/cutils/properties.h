/*
 * cutils/properties.h - system properties, as Android's libcutils offers
 * them. On a host they come from the file that the environment variable
 * QUORIN_PROPERTIES names: "key=value" lines, "#" comments and blank lines
 * ignored, the last definition of a key winning. Unset or unreadable: there
 * are no properties. The file is read afresh on every call.
 */
#ifndef QUORIN_PLATFORM_CUTILS_PROPERTIES_H_
#define QUORIN_PLATFORM_CUTILS_PROPERTIES_H_

#ifdef __cplusplus
extern "C" {
#endif

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

/* property_get stores the value of key, cut to PROPERTY_VALUE_MAX - 1 bytes
 * and NUL-terminated, in value (which holds at least PROPERTY_VALUE_MAX
 * bytes) and returns its length. When the property is absent or empty it
 * stores default_value the same way instead, or an empty string when
 * default_value is null, and returns that length (0 for none). */
int property_get(const char *key, char *value, const char *default_value);

#ifdef __cplusplus
}
#endif

#endif /* QUORIN_PLATFORM_CUTILS_PROPERTIES_H_ */
