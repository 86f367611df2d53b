-- Runs on every answer to a chat poll (/newchatmessages.php).
-- Globals: path, query, params, requestpath, requestquery, text.
-- Return the chat answer; this default leaves it unchanged.
return text
