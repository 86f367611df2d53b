-- Runs after intercept.lua on the page it returned (automation on).
-- Globals: path, query, params, requestpath, requestquery, text.
-- Return the page text to show; this default leaves the page unchanged.
return text
