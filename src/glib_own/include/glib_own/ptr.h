#pragma once

// Owning pointers for the GLib handles our code keeps: each is released by
// the one call GLib gives for its kind, whichever way the scope is left.

#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace glib_own {

struct Free {
    void operator()(GError* error) const { g_error_free(error); }
    void operator()(gchar* text) const { g_free(text); }
    void operator()(gchar** strings) const { g_strfreev(strings); }
    void operator()(GUri* uri) const { g_uri_unref(uri); }
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
    void operator()(GChecksum* checksum) const { g_checksum_free(checksum); }
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
    void operator()(GVariantIter* iter) const { g_variant_iter_free(iter); }
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
    void operator()(GSource* source) const { g_source_unref(source); }
    void operator()(GKeyFile* keys) const { g_key_file_unref(keys); }
};

// Ptr<char> for a string GLib hands over, Ptr<char*> for a string array.
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// Any GObject, the GIO, GTK and WebKit objects included.
struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

template <class T>
using ObjectPtr = std::unique_ptr<T, Unref>;

// Takes a value GLib may hand out floating (g_variant_new and its kin): a
// floating reference becomes ours, any other is referenced once more.
inline Ptr<GVariant> sink(GVariant* variant)
{
    return Ptr<GVariant>(variant != nullptr ? g_variant_ref_sink(variant) : nullptr);
}

}  // namespace glib_own
