#pragma once
// The rule library's log categories, under "librule"; each starts switched off
// (--log-markers librule.regex switches one on). ERROR and WARNING lines never depend on them.

#include "kavrone/log.h"

namespace rule::log::categories {

// "librule", the top of the library's tree.
extern kavrone::log::marker& librule;
extern kavrone::log::marker& base_constructs;
extern kavrone::log::marker& bitmap_set;
extern kavrone::log::marker& constructs;
extern kavrone::log::marker& control;
extern kavrone::log::marker& geoloc;
extern kavrone::log::marker& init;
extern kavrone::log::marker& init_metatypes;
extern kavrone::log::marker& init_rules;
extern kavrone::log::marker& init_services;
extern kavrone::log::marker& init_tags;
extern kavrone::log::marker& init_tagsets;
extern kavrone::log::marker& link;
extern kavrone::log::marker& notify;
extern kavrone::log::marker& performance;
extern kavrone::log::marker& query;
extern kavrone::log::marker& regex;
extern kavrone::log::marker& rules;
extern kavrone::log::marker& service;
extern kavrone::log::marker& service_verbose;
extern kavrone::log::marker& symbol;
extern kavrone::log::marker& tags;
extern kavrone::log::marker& update;
extern kavrone::log::marker& update_rules;

}  // namespace rule::log::categories
