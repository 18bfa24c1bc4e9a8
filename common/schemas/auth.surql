-- Record access for users. Sign-in only: accounts are created by the program, which honours the
-- registrations switch; a sign-up clause here would bypass it.
DEFINE ACCESS IF NOT EXISTS account ON DATABASE TYPE RECORD
    SIGNIN ( SELECT * FROM user WHERE email = $email AND crypto::argon2::compare(password, $password) );
