function expect_error(fn, id, message)
  % Calls fn and checks the error it raises: identifier and message after
  % the host's "korvane: " prefix.
  try
    fn();
  catch err
    if ~strcmp(err.identifier, id)
      error('test:fail', 'expected identifier %s, got %s (%s)', id, err.identifier, err.message);
    end
    got = regexprep(err.message, '^korvane: ', '');
    if ~strcmp(got, message)
      error('test:fail', 'for %s expected message\n[%s]\ngot\n[%s]', id, message, got);
    end
    return;
  end
  error('test:fail', 'expected error %s, but the call succeeded', id);
end
